#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors, and runs every test. This is the command CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_WERROR=ON
cmake --build "$build" --parallel "$(nproc)"


# The multipart reader under libFuzzer (clang), for a bounded time: whole and
# split feeding must read the same parts.
fuzz_build=build/fuzz
cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON > /dev/null
cmake --build "$fuzz_build" --target multipart_reader_fuzz
mkdir -p "$fuzz_build/corpus"
if ! "$fuzz_build/fuzz/multipart_reader_fuzz" -max_total_time=45 -max_len=4096 "$fuzz_build/corpus" fuzz/corpus \
  > "$fuzz_build/fuzz.log" 2>&1; then
  tail -n 60 "$fuzz_build/fuzz.log"
  echo "multipart reader fuzzing found a failure" >&2
  exit 1
fi
echo "multipart reader fuzzing: $(grep -o 'Done [0-9]* runs' "$fuzz_build/fuzz.log")"

# The Debian package, from a Release tree of its own, checked as a person
# installing it meets it: validators, lintian, contents, the server's unit.
deb=$(scripts/package.sh | tail -n 1)
tests/packaging/check_package.sh "$deb"

# The test suite last, so that its summary closes the output.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
