# Top-level entry points. `make demo` and `make test` are the two commands
# most people need.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps test build bench stage install package clean demo fuzz

deps:
	@./.ci/deps

test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVX_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

# Fuzzing: builds the libFuzzer harnesses of fuzz/ with clang (ASan and
# UBSan) in build/fuzz and runs each for FUZZ_SECONDS on its seed corpus,
# adding the inputs that reach new code to fuzz/corpus/<harness>/.
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES = json frames command uri keyvalue actorfile numbers hipvars toolinput toolstatus redact

fuzz:
	@./.ci/deps fuzz
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVX_FUZZ=ON -DKVX_BUILD_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_HARNESSES))
	for h in $(FUZZ_HARNESSES); do ./fuzz/run.sh $$h $(FUZZ_SECONDS) || exit 1; done

# A complete installation folder at build/stage/Contents/ (MacOS/, Resources/,
# Profiles/.factory/, Logs/) from a Release build; point KVX_INSTALL_DIR at it.
stage: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target stage

# Installs the Release build into /opt/KorvaneNetworksHIP/ (KVX_INSTALL_ROOT),
# the systemd unit and the polkit actions; DESTDIR=/some/where is honoured.
# Then, as root: systemctl daemon-reload && systemctl enable --now brenlod.
install: build
	cmake --install build/release

# The Debian package, from a Release build whose programs are checked for
# their hardening first: build/release/korvanenetworks-hip_<version>_<arch>.deb,
# then checked with lintian, which fails it on any error or warning but the tags
# it accepts (packaging/debian/lintian-overrides, with their reasons) and shows
# its notes: those that read words out of machine code come and go with the
# code, so they are not fatal.
package: build
	@./.ci/deps package
	rm -rf build/release/check-root
	DESTDIR=$(CURDIR)/build/release/check-root cmake --install build/release >/dev/null
	sh ./scripts/check-hardening.sh \
	  "build/release/check-root$$(sed -n 's/^KVX_INSTALL_ROOT:STRING=//p' build/release/CMakeCache.txt)MacOS"
	rm -f build/release/*.deb
	cd build/release && cpack -G DEB
	lintian --fail-on error,warning --display-info build/release/*.deb

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKVX_BUILD_BENCH=ON -DKVX_BUILD_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench/*_bench; do $$b || exit 1; done

# A short tour: builds and stages build/stage/Contents/, starts brenlod there
# as root, runs a harbix session (scripts/demo.sh) and stops the daemon.
demo: stage
	sh ./scripts/demo.sh

clean:
	rm -rf build
