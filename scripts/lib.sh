# Shell functions the scripts share. Sourced from the repository's top folder, never run.

# The product version that CMakeLists.txt's project() declares.
project_version() {
  sed -n 's/^project(quillane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# Installs the test packages once per test run: scripts/test does it, and the stages it calls skip it.
install_test_deps() {
  [ -n "${QUILLANE_TEST_DEPS_INSTALLED:-}" ] && return 0
  scripts/install-deps test
  export QUILLANE_TEST_DEPS_INSTALLED=1
}

# Configures the Windows cross build (MinGW-w64) in <folder>, with further cmake options.
configure_windows() {
  local folder=$1
  shift
  cmake -S . -B "$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >/dev/null
}

# Configures the libFuzzer build (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer) in build-fuzz.
configure_fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLANE_SANITIZE=fuzzer-no-link,address,undefined \
    -DQUILLANE_FUZZ=ON >/dev/null
}

# timeout <its arguments...>, apart from the terminal. timeout runs its command in a process group
# of its own, which an interactive terminal counts as background: there a read of the terminal, or
# a change of its modes through any descriptor (the apt-get inside mmdebstrap makes one), stops the
# command (SIGTTIN, SIGTTOU) until its time runs out. In a session of its own the terminal is not
# its controlling one and standard input is empty: nothing stops it, and what it writes still shows.
# CI, without a terminal, never sees the difference.
bounded() {
  setsid --wait timeout "$@" </dev/null
}

# bounded <its arguments...> in a network namespace of its own, loopback up, so that port 4001
# there is the command's alone; where the machine gives no right to make one, on the machine's own
# loopback.
bounded_in_private_network() {
  if unshare --net true 2>/dev/null; then
    setsid --wait unshare --net sh -c 'ip link set lo up 2>/dev/null; exec timeout "$@"' sh "$@" </dev/null
  else
    echo "note: no private network namespace here: running on the machine's loopback" >&2
    bounded "$@"
  fi
}
