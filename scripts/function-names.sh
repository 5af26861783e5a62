#!/usr/bin/env bash
# Regenerates game/function_names.tsv, the committed table of guest addresses
# and the one name each goes by in the code, from the design index of guest
# routines (address, name, ...). Where the routine's own description names it
# otherwise than the index, the correction below wins.
#   scripts/function-names.sh ../shared/design/guest-functions.tsv
set -euo pipefail
cd "$(dirname "$0")/.."
index=${1:?usage: scripts/function-names.sh INDEX.tsv}
# address<TAB>name: names the index gives otherwise.
corrections=$'0x305690\tProjectedOffsetLength'
{
  printf 'address\tname\n'
  awk -F'\t' -v fix="$corrections" '
    BEGIN { n = split(fix, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, "\t"); c[f[1]] = f[2] } }
    NR > 1 && $1 ~ /^0x[0-9a-f]+$/ && $2 != "" { print $1 "\t" (($1 in c) ? c[$1] : $2) }
  ' "$index"
} > game/function_names.tsv
echo "game/function_names.tsv: $(($(wc -l < game/function_names.tsv) - 1)) rows"
