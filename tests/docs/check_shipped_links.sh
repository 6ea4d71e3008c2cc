#!/usr/bin/env bash
# The link check on the documents as the release archives ship them: the
# install tree's documentation folder, which CPack packs as it is. A link to
# a file of the source tree that the archives do not carry is broken here.
# Usage: check_shipped_links.sh CMAKE BUILD_DIR DOCDIR
set -euo pipefail
cmake=$1 build=$2 docdir=$3
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
"$cmake" --install "$build" --prefix "$tree" >/dev/null
echo "the documents of the archives, as installed in $docdir:"
python3 "$here/check_links.py" "$tree/$docdir"
