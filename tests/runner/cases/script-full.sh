#!/bin/sh
cd /workspace
rc=0
echo "section_start:before:Preparing environment"
echo 'Running on Ann'"'"'s runner via build-host...'
echo 'Working directory: /workspace'
echo 'Pipeline #12, job #345'
(
set -e
echo prep
export A=1
)
brc=$?
echo "section_end:before:Preparing environment"
echo "section_start:script:Running script"
if [ "$brc" -eq 0 ]; then
(
set -e
echo one
echo two
)
rc=$?
else
rc=$brc
fi
echo "section_end:script:Running script"
echo "section_start:after:After script"
(
set -e
echo bye
)
echo "section_end:after:After script"
exit "$rc"
