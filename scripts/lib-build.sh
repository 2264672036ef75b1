# shellcheck shell=bash
# Shared by scripts/run and scripts/test; sourced, not run.

# configure_build SOURCE BUILD [CMAKE_ARGS...]: configures BUILD with Ninja.
# A folder configured earlier with another generator is reset first, since
# CMake refuses to switch generators in place.
configure_build() {
    local source=$1 build=$2
    shift 2
    local cache="$build/CMakeCache.txt"
    if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
        echo "Resetting $build: it was configured for another generator"
        rm -rf "$cache" "$build/CMakeFiles"
    fi
    cmake -S "$source" -B "$build" -G Ninja "$@"
}
