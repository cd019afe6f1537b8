#!/bin/sh
# Compares the functions declared in the public header with the dynamic
# symbols the shared library defines: they must be the same set.
set -eu
header=$1
lib=$2
declared=$(grep -o 'ZOK_API[^(]*\bzok_[a-z0-9_]*[[:space:]]*(' "$header" | grep -o 'zok_[a-z0-9_]*' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared:"; echo "$declared"
  echo "exported:"; echo "$exported"
  exit 1
fi
echo "exports match: $(echo "$declared" | wc -l) functions"
