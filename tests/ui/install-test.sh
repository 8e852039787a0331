#!/usr/bin/env bash
# `cmake --install --strip` into a temporary prefix puts the program without its debug information,
# a valid desktop entry, its icon and valid AppStream metainfo under the usual share folders, and the
# entry's Exec, TryExec and Icon resolve to what was installed there. The prefixes hold characters
# that the entry has to quote and escape.
#   install-test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL [$prefix]: $*" >&2
  exit 1
}

# The value of KEY in the entry's main group, with the string escapes (\s \n \t \r \\) undone.
entry_value() {
  local raw out='' c
  raw=$(sed -n '/^\[Desktop Entry\]$/,/^\[/{s/^'"$1"'=//p}' "$entry")
  while [[ -n $raw ]]; do
    c=${raw:0:1}
    if [[ $c == "\\" ]]; then
      case ${raw:1:1} in
      s) out+=' ' ;; n) out+=$'\n' ;; t) out+=$'\t' ;; r) out+=$'\r' ;; \\) out+="\\" ;;
      *) fail "$1 has the unknown escape \\${raw:1:1}" ;;
      esac
      raw=${raw:2}
    else
      out+=$c
      raw=${raw:1}
    fi
  done
  printf '%s' "$out"
}

# The first argument of an Exec command line: quoted ("…" with \" \` \$ \\ escapes) or up to a space;
# %% stands for %.
exec_program() {
  local line=$1 out='' c
  if [[ ${line:0:1} == '"' ]]; then
    line=${line:1}
    while :; do
      [[ -n $line ]] || fail "Exec has an unterminated quote"
      c=${line:0:1}
      if [[ $c == '"' ]]; then break; fi
      if [[ $c == "\\" ]]; then
        c=${line:1:1}
        [[ $c == [\"\`\$\\] ]] || fail "Exec has the unknown escape \\$c"
        line=${line:1}
      fi
      out+=$c
      line=${line:1}
    done
  else
    out=${line%% *}
  fi
  printf '%s' "${out//%%/%}"
}

prefixes=(
  "$work/plain"
  "$work/Vorne prefix"
  "$work/it's \"show\" \$HOME (B)"
)

for prefix in "${prefixes[@]}"; do
  "$cmake" --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

  program=$prefix/bin/vorne
  entry=$prefix/share/applications/fi.velmor.vorne.desktop
  [[ -f $program && -x $program ]] || fail "no program at bin/vorne"
  if ldd "$program" | grep 'not found'; then fail "the installed program misses libraries"; fi
  if readelf -S --wide "$program" | grep -q ' \.debug_'; then fail "the installed program keeps its debug information"; fi
  [[ -f $entry ]] || fail "no desktop entry at share/applications/fi.velmor.vorne.desktop"

  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  [[ -z $report ]] || fail "desktop-file-validate: $report"

  [[ $(entry_value Name) == "BRAVIK Cloud Server" ]] || fail "Name is '$(entry_value Name)'"
  [[ $(entry_value Comment) == "Paikallinen keikka- ja laiteagentti" ]] || fail "Comment is '$(entry_value Comment)'"
  [[ $(entry_value Categories) == "AudioVideo;Audio;" ]] || fail "Categories is '$(entry_value Categories)'"
  [[ ";$(entry_value Keywords)" == *";vorne;"* ]] || fail "Keywords '$(entry_value Keywords)' lack vorne"

  exec_line=$(entry_value Exec)
  started=$(exec_program "$exec_line")
  [[ $started -ef $program ]] || fail "Exec '$exec_line' does not start the installed program"
  [[ $(entry_value TryExec) -ef $program ]] || fail "TryExec '$(entry_value TryExec)' is not the installed program"

  icon=$(entry_value Icon)
  [[ -n $icon && $icon != */* ]] || fail "Icon '$icon' is no icon name"
  icon_file=$prefix/share/icons/hicolor/scalable/apps/$icon.svg
  [[ -f $icon_file ]] || fail "no icon at share/icons/hicolor/scalable/apps/$icon.svg"
  [[ $(xmllint --nonet --xpath 'local-name(/*)' "$icon_file") == svg ]] || fail "the icon is no SVG document"

  metainfo=$prefix/share/metainfo/fi.velmor.vorne.metainfo.xml
  [[ -f $metainfo ]] || fail "no metainfo at share/metainfo/fi.velmor.vorne.metainfo.xml"
  report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
  launchable=$(xmllint --nonet --xpath 'string(/component/launchable[@type="desktop-id"])' "$metainfo")
  [[ $launchable == "$(basename "$entry")" ]] || fail "the metainfo launches '$launchable'"
  release=$(xmllint --nonet --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")
  version=$("$program" --version) || fail "bin/vorne --version failed"
  [[ $version == "vorne $release" ]] || fail "bin/vorne --version says '$version', the metainfo's newest release is $release"
done
echo "installed and resolved under ${#prefixes[@]} prefixes"
