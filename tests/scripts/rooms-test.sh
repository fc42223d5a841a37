#!/bin/sh
# Each folder of src/ includes only the folders below it: the engine and the serial layer at
# the bottom, then the texts, the OS services, the records, the line's job in the database,
# the station; the front ends (the windows in src/ui, tamberlow-cli in src/cli) over those,
# and each program's entry point in src/app over its front end. No file outside src/cli
# includes src/cli, and no front end includes another's files. Usage: rooms-test.sh SOURCE_ROOT
set -eu
src=${1:?usage: rooms-test.sh SOURCE_ROOT}/src

# The folders each folder may include (itself always).
allowed() {
    case $1 in
        download) echo "" ;;
        serial)   echo "download" ;;
        messages) echo "download serial" ;;
        board)    echo "download" ;;
        os)       echo "download serial" ;;
        records)  echo "download serial messages os" ;;
        line)     echo "download serial messages os records" ;;
        station)  echo "download serial messages os records line" ;;
        ui)       echo "download serial messages os records line station" ;;
        cli)      echo "download serial messages os records line station board" ;;
        app)      echo "download serial messages os records line station board ui" ;;
        *)        echo "?" ;;
    esac
}

failed=0
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    may=$(allowed "$folder")
    if [ "$may" = "?" ]; then
        echo "src/$folder: a folder this check does not know; give it its place in rooms-test.sh"
        failed=1
        continue
    fi
    # Every quoted include that names a folder: FILE:LINE:FOLDER.
    found=$(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' "$dir" |
            sed -E 's/#[[:space:]]*include[[:space:]]*"//; s/\/$//; s/:[[:space:]]*/:/2') || true
    for hit in $found; do
        included=${hit##*:}
        [ "$included" = "$folder" ] && continue
        case " $may " in
            *" $included "*) ;;
            *) echo "${hit%:*}: src/$folder includes src/$included/"; failed=1 ;;
        esac
    done
done
if [ "$failed" -ne 0 ]; then
    echo "rooms-test: a folder includes one it must not (above)"
    exit 1
fi
echo "rooms-test: every folder includes only the folders below it"
