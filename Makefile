# Thin wrapper over CMake. `make demo` and `make test` do all the set-up on a
# fresh Debian 12 machine (run as root, or with sudo available).
JOBS ?= $(shell nproc)
TEST_BUILD := build
RELEASE_BUILD := build-release
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)

.PHONY: deps build release test demo format check-format lint fuzz bench clean package package-test

deps:
	./scripts/install-deps

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON -DTOLVANE_BENCH=OFF

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TESTS=OFF

build: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

test: build check-format
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: release
	./scripts/demo $(RELEASE_BUILD)

format:
	clang-format -i $(FORMAT_FILES)

check-format:
	@clang-format --dry-run --Werror $(FORMAT_FILES)

# clang-tidy 16: the first that reads GCC 12's <expected>; it spells C++23
# as c++2b and needs the concepts level that libstdc++ checks for.
lint: deps $(TEST_BUILD)/build.ninja
	clang-tidy-16 -p $(TEST_BUILD) --quiet --extra-arg=-std=c++2b \
	  --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-macro-redefined \
	  --extra-arg=-Wno-unknown-warning-option $(filter %.cpp,$(FORMAT_FILES))

fuzz: deps
	./scripts/fuzz

# The Debian package tolvane_<version>_amd64.deb in $(RELEASE_BUILD).
package: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target package-files
	cd $(RELEASE_BUILD) && cpack -G DEB

# lintian, then install with dpkg -i, run `tolvane -?`, remove (needs root).
package-test: package
	./scripts/package-test $(RELEASE_BUILD)

bench: release
	./scripts/bench $(RELEASE_BUILD)

clean:
	rm -rf $(TEST_BUILD) $(RELEASE_BUILD)
