# Sourced by the scripts that build for 64-bit ARM (aarch64) on this x86_64 machine and run the
# result under user-mode emulation (after scripts/python-env.sh). The host gets Debian's cross
# compiler through apt; everything arm64 goes into the project's own sysroot under build/aarch64
# (and Debian's emulator, where the host's lacks the serial-line calls, beside it), fetched with a
# private apt state (its own sources, lists, archive cache and an empty dpkg status) and unpacked
# with dpkg-deb: the system's package configuration is not touched and gains no foreign
# architecture.
QZ_AARCH64_DIR=$QZ_ROOT/build/aarch64
QZ_AARCH64_SYSROOT=$QZ_AARCH64_DIR/sysroot
export QZ_AARCH64_SYSROOT  # read by cmake/aarch64-linux-gnu.cmake
QZ_AARCH64_HOST_PACKAGES=(g++-aarch64-linux-gnu)
# What the build links and includes, the interpreter the wheel is tried with, and gtest for the C++
# tests; apt adds what they depend on (the C library the interpreter runs on among them).
QZ_AARCH64_PACKAGES=(libprotobuf-dev libdbus-1-dev libfmt-dev libasio-dev libgtest-dev libgmock-dev
  libpython3-dev python3)
# Debian's mirrors for the host's release; QZ_DEBIAN_MIRROR and QZ_DEBIAN_SECURITY name others.
QZ_DEBIAN_MIRROR=${QZ_DEBIAN_MIRROR:-http://deb.debian.org/debian}
QZ_DEBIAN_SECURITY=${QZ_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}

qz_aarch64_fail() { echo "aarch64: $*" >&2; exit 1; }

# The cross compiler on the host.
qz_aarch64_host_tools() {
  local missing=() p sudo=""
  for p in "${QZ_AARCH64_HOST_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "aarch64: apt-get install ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo timeout 300 apt-get update -qq || qz_aarch64_fail "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive $sudo timeout 600 apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null || qz_aarch64_fail "could not install ${missing[*]}"
}

# A private apt state in DIR for ARCH over the given suites of Debian's main archive (and the
# security archive for a suite ending in -security): its own sources, lists, archive cache and an
# empty dpkg status. Sets QZ_APT to the apt-get command that uses it; fails with apt's message, not
# a hang, when the mirror cannot be reached.
qz_private_apt() {
  local dir=$1 arch=$2 suite uri
  shift 2
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || qz_aarch64_fail "no $keyring (package debian-archive-keyring)"
  rm -rf "$dir"
  mkdir -p "$dir"/{lists/partial,archives/partial,sources.list.d,preferences.d}
  : >"$dir/status"
  for suite in "$@"; do
    uri=$QZ_DEBIAN_MIRROR
    [[ "$suite" == *-security ]] && uri=$QZ_DEBIAN_SECURITY
    echo "deb [arch=$arch signed-by=$keyring] $uri $suite main"
  done >"$dir/sources.list"
  QZ_APT=(timeout 600 apt-get -q
    -o "Dir::State=$dir" -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir" -o "Dir::Cache::archives=$dir/archives"
    -o "Dir::Etc::sourcelist=$dir/sources.list" -o "Dir::Etc::sourceparts=$dir/sources.list.d"
    -o "Dir::Etc::preferences=$dir/preferences" -o "Dir::Etc::preferencesparts=$dir/preferences.d"
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o APT::Sandbox::User=root
    -o Acquire::Retries=2 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30)
  if ! "${QZ_APT[@]}" update >"$dir/update.log" 2>&1 || grep -qE '^(E|W): ' "$dir/update.log"; then
    cat "$dir/update.log" >&2
    qz_aarch64_fail "could not fetch Debian's $arch package lists ($*) from $QZ_DEBIAN_MIRROR"
  fi
}

qz_aarch64_codename() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || qz_aarch64_fail "no VERSION_CODENAME in /etc/os-release: not a Debian release"
  echo "$codename"
}

# build/aarch64/sysroot with the arm64 packages above, made anew when their list or the release
# changed.
qz_aarch64_sysroot() {
  local codename stamp
  codename=$(qz_aarch64_codename)
  stamp="$codename ${QZ_AARCH64_PACKAGES[*]}"
  if [ -f "$QZ_AARCH64_SYSROOT/.complete" ] && [ "$(cat "$QZ_AARCH64_SYSROOT/.complete")" = "$stamp" ]; then
    return 0
  fi
  echo "aarch64: fetching Debian $codename arm64 packages into $QZ_AARCH64_SYSROOT"
  rm -rf "$QZ_AARCH64_SYSROOT"
  mkdir -p "$QZ_AARCH64_SYSROOT"
  local apt_dir=$QZ_AARCH64_DIR/apt
  qz_private_apt "$apt_dir" arm64 "$codename" "$codename-updates" "$codename-security"
  if ! "${QZ_APT[@]}" install -y --download-only --no-install-recommends "${QZ_AARCH64_PACKAGES[@]}" \
       >"$apt_dir/download.log" 2>&1; then
    tail -20 "$apt_dir/download.log" >&2
    qz_aarch64_fail "could not download the arm64 packages"
  fi
  local deb
  for deb in "$apt_dir"/archives/*.deb; do
    dpkg-deb -x "$deb" "$QZ_AARCH64_SYSROOT" || qz_aarch64_fail "could not unpack $deb"
  done
  # Absolute links (libz.so -> /lib/...) would leave the sysroot for the host's x86_64 files.
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$QZ_AARCH64_SYSROOT$target")" "$link"
  done < <(find "$QZ_AARCH64_SYSROOT" -type l -lname '/*' -print0)
  [ -x "$QZ_AARCH64_SYSROOT/usr/bin/python3" ] || qz_aarch64_fail "the sysroot has no usr/bin/python3"
  echo "$stamp" >"$QZ_AARCH64_SYSROOT/.complete"
  echo "aarch64: sysroot ready ($(ls "$apt_dir"/archives/*.deb | wc -l) packages)"
}

# The emulator, exported as QZ_AARCH64_QEMU. The module sets its serial lines through termios2
# (TCGETS2/TCSETS2), which older qemu-user releases refuse (Debian 12's 7.2 with ENOSYS, the 10.0.2
# of its backports with ENOTTY; Debian 13's 10.0.13 knows them): the host's qemu-aarch64 is used
# when it knows them, otherwise the one of Debian's current stable release, unpacked into
# build/aarch64/qemu (Debian builds its user-mode emulators static, so it runs on any release).
qz_aarch64_qemu() {
  local own=$QZ_AARCH64_DIR/qemu/usr/bin/qemu-aarch64 host
  host=$(command -v qemu-aarch64 || true)
  if [ -n "$host" ] && grep -aq TCGETS2 "$host"; then
    QZ_AARCH64_QEMU=$host
  elif [ -x "$own" ]; then
    QZ_AARCH64_QEMU=$own
  else
    local apt_dir=$QZ_AARCH64_DIR/apt-qemu deb why="the host has no qemu-aarch64"
    [ -n "$host" ] && why="$host lacks termios2"
    echo "aarch64: fetching qemu-user from Debian stable ($why)"
    qz_private_apt "$apt_dir" "$(dpkg --print-architecture)" stable
    (cd "$apt_dir/archives" && "${QZ_APT[@]}" download qemu-user >"$apt_dir/download.log" 2>&1) || {
      tail -20 "$apt_dir/download.log" >&2; qz_aarch64_fail "could not download qemu-user"; }
    deb=$(ls "$apt_dir"/archives/qemu-user_*.deb)
    # Unpacked aside and moved in whole: an interrupted run leaves no half emulator behind.
    rm -rf "$QZ_AARCH64_DIR/qemu" "$QZ_AARCH64_DIR/qemu.new"
    mkdir -p "$QZ_AARCH64_DIR/qemu.new"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$QZ_AARCH64_DIR/qemu.new" ./usr/bin/qemu-aarch64 \
      || qz_aarch64_fail "could not unpack qemu-aarch64 from $deb"
    grep -aq TCGETS2 "$QZ_AARCH64_DIR/qemu.new/usr/bin/qemu-aarch64" \
      || qz_aarch64_fail "$(basename "$deb") lacks termios2 too"
    mv "$QZ_AARCH64_DIR/qemu.new" "$QZ_AARCH64_DIR/qemu"
    rm -rf "$apt_dir"
    QZ_AARCH64_QEMU=$own
  fi
  export QZ_AARCH64_QEMU  # read by cmake/aarch64-linux-gnu.cmake
}

# The sysroot's C library version (major.minor): the newest manylinux tag the wheel may carry.
qz_aarch64_glibc() {
  ls "$QZ_AARCH64_DIR"/apt/archives/libc6_*_arm64.deb | sed -nE 's/.*libc6_([0-9]+\.[0-9]+).*/\1/p' | head -1
}

# A fresh environment for the sysroot's Python at DIR, holding nothing. Its bin/python (and
# python3) runs the interpreter under qemu-aarch64 and is also what the interpreter reports as
# sys.executable, so subprocesses the tests start run the same way.
qz_aarch64_venv() {
  local dir=$1 base real
  rm -rf "$dir"
  "$QZ_AARCH64_QEMU" -L "$QZ_AARCH64_SYSROOT" "$QZ_AARCH64_SYSROOT/usr/bin/python3" -m venv --without-pip "$dir" \
    || qz_aarch64_fail "could not make an environment with the emulated Python"
  dir=$(cd "$dir" && pwd)
  real=$(readlink -f "$QZ_AARCH64_SYSROOT/usr/bin/python3")
  base=$(basename "$real")
  rm -f "$dir/bin/python" "$dir/bin/python3"
  ln -sfn "$real" "$dir/bin/$base"
  cat >"$dir/bin/python" <<EOF
#!/bin/sh
# The aarch64 interpreter of this environment under user-mode emulation.
exec '$QZ_AARCH64_QEMU' -L '$QZ_AARCH64_SYSROOT' -0 "\$0" "\$(dirname "\$0")/$base" "\$@"
EOF
  chmod +x "$dir/bin/python"
  ln -s python "$dir/bin/python3"
}

# ldd for an aarch64 ELF file: the sysroot's dynamic loader lists what it loads.
qz_aarch64_ldd() {
  "$QZ_AARCH64_QEMU" -L "$QZ_AARCH64_SYSROOT" "$QZ_AARCH64_SYSROOT/lib/ld-linux-aarch64.so.1" --list "$1"
}
