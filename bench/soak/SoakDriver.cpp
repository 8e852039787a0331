// The soak's peers and clients, and the checks around them:
//   vorne_soak_driver ports                  the product's fixed ports are free (exit 1 names the taken one)
//   vorne_soak_driver seed                   two show packages and a stored session for the product
//   vorne_soak_driver seed-tour N            N packages of a usual show's weight and a stored session
//   vorne_soak_driver load --code C --seconds S --out DIR [counts]   the load itself, checked at its end
//   vorne_soak_driver check-store --root R --accepted FILE           every store file reads back
#include "SoakShared.hpp"

#include <cstdio>
#include <exception>

namespace vorne::soak {

std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return fallback;
}

long long numberOption(const std::vector<std::string>& args, const std::string& name, long long fallback) {
    const auto text = option(args, name, "");
    return text.empty() ? fallback : std::stoll(text);
}

} // namespace vorne::soak

int main(int argc, char** argv) {
    using namespace vorne::soak;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args.front();
    try {
        if (command == "ports") return checkPorts();
        if (command == "seed") return seed();
        if (command == "seed-tour" && args.size() == 2) return seedTour(std::stoi(args[1]));
        if (command == "check-store") return checkStore(args);
        if (command == "load") return runLoad(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAIL: %s: %s\n", command.c_str(), error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: vorne_soak_driver ports | seed | seed-tour N | load ... | check-store ...\n");
    return 2;
}
