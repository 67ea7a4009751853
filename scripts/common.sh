# Shared by the README's commands: install what the build needs when it is
# missing, then configure and build what is stale.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HOST_BUILD="$ROOT/build/host"
PPC_BUILD="$ROOT/build/ppc"
TSAN_BUILD="$ROOT/build/tsan"
FUZZ_BUILD="$ROOT/build/fuzz"
JOBS="$(nproc)"

PACKAGES=(cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev
	g++-powerpc-linux-gnu qemu-user device-tree-compiler libfdt-dev
	liblua5.1-0-dev libcdb-dev tinycdb libssl-dev libbenchmark-dev
	clang libclang-rt-14-dev)

ensure_packages() {
	local missing=()
	for p in "${PACKAGES[@]}"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
	done
	if [ ${#missing[@]} -gt 0 ]; then
		echo "installing: ${missing[*]}"
		local sudo=""
		[ "$(id -u)" -eq 0 ] || sudo="sudo"
		$sudo apt-get update -qq
		DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
	fi
}

build_host() {
	cmake -S "$ROOT" -B "$HOST_BUILD" -G Ninja -DTALUN_SANITIZE=ON >/dev/null
	cmake --build "$HOST_BUILD" -j "$JOBS"
}

build_ppc() {
	cmake -S "$ROOT" -B "$PPC_BUILD" -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/powerpc-linux-gnu.cmake" >/dev/null
	cmake --build "$PPC_BUILD" -j "$JOBS"
}

build_tsan() {
	cmake -S "$ROOT" -B "$TSAN_BUILD" -G Ninja -DTALUN_TSAN=ON >/dev/null
	cmake --build "$TSAN_BUILD" -j "$JOBS"
}

# The fuzz targets (./scripts/fuzz): clang 14 with libFuzzer.
build_fuzz() {
	CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja -DTALUN_FUZZ=ON >/dev/null
	cmake --build "$FUZZ_BUILD" -j "$JOBS" --target fuzz_all
}
