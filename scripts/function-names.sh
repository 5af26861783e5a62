#!/usr/bin/env bash
# Regenerates game/function_names.tsv, the committed table of guest addresses
# and the one name each goes by in the code, from the design index of guest
# routines (address, name, ...). Where the routine's own description names it
# otherwise than the index, the correction below wins.
#   scripts/function-names.sh ../shared/design/guest-functions.tsv
set -euo pipefail
cd "$(dirname "$0")/.."
index=${1:?usage: scripts/function-names.sh INDEX.tsv}
# address<TAB>name: names the index gives otherwise, and routines it lacks.
corrections=$'0x305690\tProjectedOffsetLength\n0x32b311\tTitleMainThread\n0x32b385\tGameEntry\n0x36e134\tsrand\n0x36e163\tOperatorDelete\n0x36e168\tOperatorNew\n0x36e460\tqsort\n0x379fb0\tInitMissionSelectRecord\n0x379fc0\tInitDifficultyMenuRecord\n0x379fd0\tInitMainMenuRecord\n0x379fe0\tInitLoadGameRecord\n0x379ff0\tInitSaveGameRecord\n0x37a000\tRegisterExitRoutine1\n0x37a010\tInitCopiedWords\n0x37a050\tInitTextScreenObject\n0x37a070\tRegisterExitRoutine2\n0x37a080\tInitDrawOrderList\n0x37a0a0\tInitMenuBackdropRecord\n0x37a0b0\tInitSizeCodeTable\n0x37a160\tInitRecordSlots1\n0x37a180\tInitRecordSlots2\n0x37a1a0\tInitRecordSlots3\n0x37a1c0\tInitRecordSlots4\n0x37a1e0\tInitScaledFactor\n0x37a200\tInitTangentFactor\n0x37a2d0\tInitFloatTriple\n0x37a3a0\tRegisterBlockReleaseAtExit\n0x37a3b0\tRegisterExitRoutine3'
{
  printf 'address\tname\n'
  awk -F'\t' -v fix="$corrections" '
    BEGIN { n = split(fix, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, "\t"); c[f[1]] = f[2] } }
    NR > 1 && $1 ~ /^0x[0-9a-f]+$/ && $2 != "" { seen[$1] = 1; print $1 "\t" (($1 in c) ? c[$1] : $2) }
    END { fflush(); for (a in c) if (!(a in seen)) print a "\t" c[a] | "sort"; close("sort") }
  ' "$index"
} > game/function_names.tsv
echo "game/function_names.tsv: $(($(wc -l < game/function_names.tsv) - 1)) rows"
