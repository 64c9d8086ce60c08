#!/usr/bin/env bash
# Fetches one of Debian's source packages, at a pinned version, with Debian's
# patches applied, and unpacks it:
#   fetch-debian-source.sh PACKAGE VERSION WORKDIR TARGET
# WORKDIR keeps a private apt folder (source entries only, so that the
# machine's own apt state is left alone and no deb-src line has to be added to
# it) and the downloaded files; TARGET receives the unpacked tree. dpkg-source
# applies Debian's patches; the bare upstream tarball lacks them. A version the
# archive no longer serves is a hard failure that lists the versions served.
# Used by the builds that carry their own copy of a library (Linux's private
# libpng, the Windows libpng, the web build's libraries).
set -euo pipefail
package=$1 version=$2
workdir=$(mkdir -p "$3" && cd "$3" && pwd)
target=$(mkdir -p "$(dirname "$4")" && cd "$(dirname "$4")" && pwd)/$(basename "$4")
apt=$workdir/apt
who=${NIVELLUM_FETCH_WHO:-fetch}

if [[ ! -d "$apt/lists" ]]; then
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  cat >"$apt/debian-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi
apt_options=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$apt"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
if [[ ! -f "$apt/updated" ]]; then
  if ! timeout 300 apt-get "${apt_options[@]}" update >"$workdir/apt-update.log" 2>&1; then
    cat "$workdir/apt-update.log" >&2
    echo "$who: ERROR: cannot read Debian's source index" >&2
    exit 1
  fi
  touch "$apt/updated"
fi
echo "$who: fetching Debian's $package $version source"
rm -rf "$workdir/source/$package" "$target"
mkdir -p "$workdir/source/$package"
if ! (cd "$workdir/source/$package" && timeout 300 apt-get "${apt_options[@]}" source \
    --download-only "$package=$version" >"$workdir/apt-source-$package.log" 2>&1); then
  cat "$workdir/apt-source-$package.log" >&2
  echo "$who: ERROR: Debian no longer serves $package $version; versions served now:" >&2
  timeout 60 apt-cache "${apt_options[@]}" showsrc "$package" 2>/dev/null |
    sed -n 's/^Version: /  /p' >&2
  echo "$who: check the new version and raise the pin where it is set" >&2
  exit 1
fi
(cd "$workdir/source/$package" && dpkg-source --no-check -x ./*.dsc "$target" \
  >"$workdir/dpkg-source-$package.log" 2>&1) || {
  cat "$workdir/dpkg-source-$package.log" >&2
  exit 1
}
