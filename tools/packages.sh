# The Debian packages this project needs, in one place: tools/demo installs
# the first list, tools/check all of them. Sourced, not run.

# The driver and its example tree: the build tools (make is the generator
# the presets use) and the interpreter the example's test script runs under.
driver_packages=(cmake make g++ python3)

# Everything the suite, the linters and the benchmark need besides.
check_packages=(
  libgtest-dev               # the tests
  clang                      # the suite built with clang++ as well
  docker.io busybox-static   # the container engine test: dockerd, and a local image
  util-linux                 # the benchmark (taskset) and the tests' namespaces
  clang-tidy clang-format    # the linters
)

# Installs those of the named packages that are missing. Needs root only when
# one is; without it, says what to run and fails.
install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  if ((EUID != 0)); then
    echo "tools/$(basename "$0"): missing Debian packages: ${missing[*]}; run it as root (sudo $0) to install them" >&2
    return 1
  fi
  echo "tools/$(basename "$0"): installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}
