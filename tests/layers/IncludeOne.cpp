// A unit with one library's view of the headers, including the one header its probe names.
#include LAYER_PROBE_HEADER
