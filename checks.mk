# The checks of `make test`, as one graph: every step and every shared
# prerequisite is a target here, with the targets it needs. The Makefile runs
#   make -f checks.mk -j JOBS -k --output-sync=target test
# so that each prerequisite is made once, steps run side by side as their
# prerequisites allow, and each one's output stays together. Every recipe
# runs through tools/step.sh, which keeps its output in
# build/test-logs/NAME.log and its time for the table at the end.
#
# A step is one rule: its name, what it needs, and its command:
#   steps += NAME
#   NAME: PREREQUISITE...
#   	@$(step) COMMAND ARGUMENT...
# A prerequisite is the same, made as a file $(run)/NAME that its recipe
# touches: made once, however many steps need it.
#
# The interpreters are found first (the include below): each is a folder
# $(pythons)/NAME holding `python` (its path or command) and `root` (the
# Debian root it runs in, or empty), read here with $(call python,NAME).
SHELL := bash
run := build/graph
pythons := $(run)/pythons
step = tools/step.sh $(notdir $@)
done = mkdir -p $(@D) && touch $@
python = $(strip $(file <$(pythons)/$1/python))
root = $(strip $(file <$(pythons)/$1/root))
# wheel ARCH,VERSION,FAMILY: the wheel in dist/ (3.13t: cp313-cp313t), as a
# pattern that the recipe's shell expands once the wheel is there (make's own
# wildcard would answer from what it has already read of dist/).
abi = cp$(subst .,,$1)
wheel = $(CURDIR)/dist/signin_authenticator-*-$(patsubst %t,%,$(call abi,$2))-$(call abi,$2)-$3*_$1.whl
toolchain = $(CURDIR)/build/zig-$1$(if $(filter musl,$2),-musl)
.PHONY: test wheels report graph
steps :=
wheel_files :=

# What every later target needs: the system's packages and the interpreters.
# (A report alone reads what a run found, and finds nothing anew.)
ifdef REPORT
include $(wildcard $(run)/interpreters.mk)
else
include $(run)/interpreters.mk
endif
$(run)/interpreters.mk: $(run)/interpreters $(run)/arm64-interpreters
	@$(done)
$(run)/system-deps:
	@$(step) tools/system-deps.sh && $(done)
$(run)/interpreters: $(run)/system-deps
	@$(step) tools/find-pythons.sh --all --into $(pythons) && $(done)
$(run)/arm64-interpreters: $(run)/system-deps
	@$(step) tools/release/arm64-pythons.sh --into $(pythons) && $(done)

versions := $(filter-out %t %-tsan,$(notdir $(wildcard $(pythons)/3.*)))
arm64 := $(patsubst aarch64-%,%,$(notdir $(wildcard $(pythons)/aarch64-*)))
first := $(firstword $(versions))
musl_versions := $(if $(filter undefined,$(origin AUTHENTICATOR_MUSL_VERSIONS)),3.13 \
  3.13t,$(AUTHENTICATOR_MUSL_VERSIONS))
arm64_parts := $(or $(AUTHENTICATOR_ARM64_PARTS),4)
oldest_pyjwt := $(shell sed -n 's/.*"PyJWT>=\([0-9.]*\)".*/\1/p' pyproject.toml)

# Built or found once per run: the stand-in store's wheel, the tools
# environment, the Zig toolchains, the emulator, the interpreters built here.
$(run)/standin-wheel: $(run)/interpreters.mk
	@$(step) tools/standin-wheel.sh $(call python,$(first)) && $(done)
$(run)/tools-venv: $(run)/interpreters.mk
	@$(step) tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt && $(done)
$(run)/emulator: $(run)/system-deps
	@$(step) tools/system-deps.sh qemu-user-static binfmt-support && $(done)
$(run)/free-threaded-pythons: $(run)/system-deps
	@$(step) tools/free-threaded-pythons.sh --into $(pythons) && $(done)
$(run)/tsan-python: $(run)/free-threaded-pythons
	@$(step) tools/free-threaded-pythons.sh --tsan --into $(pythons) && $(done)
$(run)/musl-pythons: $(run)/system-deps
	@$(step) tools/musl-pythons.sh --into $(pythons) && $(done)
$(run)/musl-aarch64-python: $(run)/musl-pythons $(run)/toolchain-aarch64-musl $(run)/emulator
	@$(step) tools/musl-pythons.sh --build 3.13 aarch64 --into $(pythons) && $(done)

# toolchain-ARCH-LIBC: Zig for one processor and libc.
toolchains := $(foreach arch,x86_64 $(if $(arm64),aarch64),$(foreach libc,gnu musl,$(arch)-$(libc)))
$(toolchains:%=$(run)/toolchain-%): $(run)/toolchain-%: $(run)/tools-venv
	@$(step) tools/release/zig-toolchain.sh $(subst -, ,$*) && $(done)

# wheel-ARCH-VERSION-LIBC: one wheel into dist/; the free-threaded ones,
# whose interpreters are known once built, together.
define wheel_rule
wheel_files += $(run)/wheel-$1-$2-$3
$(run)/wheel-$1-$2-$3: $(run)/toolchain-$1-$3
	@$$(step) tools/release/build-wheel.sh $1 $3 $(call toolchain,$1,$3) $$(call python,$4) \
	  $$(call root,$4) && $$(done)
endef
$(foreach v,$(versions),$(foreach libc,gnu musl,$(eval $(call wheel_rule,x86_64,$v,$(libc),$v))))
$(foreach v,$(arm64),$(foreach libc,gnu musl,$(eval $(call wheel_rule,aarch64,$v,$(libc),aarch64-$v))))
wheel_files += $(run)/wheels-free-threaded
$(run)/wheels-free-threaded: $(run)/free-threaded-pythons $(run)/toolchain-x86_64-gnu \
  $(run)/toolchain-x86_64-musl
	@$(step) bash -ec 'for python in $(pythons)/3.*t/python; do \
	  tools/release/build-wheel.sh x86_64 gnu $(call toolchain,x86_64,gnu) "$$(<$$python)"; \
	  tools/release/build-wheel.sh x86_64 musl $(call toolchain,x86_64,musl) "$$(<$$python)"; \
	done' && $(done)

# The steps, the longest first so that the short ones fill in around them.
# The stress tests under ThreadSanitizer, on the free-threaded 3.13 built
# with it, and the module built from the source tree with -fsanitize=thread.
steps += free-threaded-tsan
free-threaded-tsan: $(run)/tsan-python $(run)/standin-wheel $(run)/tools-venv
	@$(step) tools/free-threaded-check.sh --tsan $(call python,3.13t-tsan) $(call python,3.13t)

# The wheels' own checks (tools/release/check-wheels.sh), and the source
# distribution.
steps += wheels sdist
wheels: $(wheel_files)
	@$(step) tools/release/check-wheels.sh
sdist: $(run)/tools-venv
	@$(step) $(MAKE) -s -f Makefile sdist

# The whole suite on the cp314 aarch64 wheel, emulated, in parts side by side.
ifneq ($(filter 3.14,$(arm64)),)
define arm64_part_rule
steps += aarch64-3.14-part$1
aarch64-3.14-part$1: $(run)/wheel-aarch64-3.14-gnu $(run)/emulator $(run)/standin-wheel
	@$$(step) tools/test-wheel.sh --part $1/$(arm64_parts) --root $(call root,aarch64-3.14) \
	  $(call python,aarch64-3.14) .venv/arm64-3.14-part$1 $$(call wheel,aarch64,3.14,manylinux)
endef
$(foreach part,$(shell seq $(arm64_parts)),$(eval $(call arm64_part_rule,$(part))))
endif

# The module on free-threaded CPython, from its wheel, with the GIL off.
steps += free-threaded
free-threaded: $(run)/wheels-free-threaded $(run)/standin-wheel $(run)/tools-venv
	@$(step) bash -ec 'for python in $(pythons)/3.*t/python; do \
	  version=$$(basename "$$(dirname "$$python")"); tools/free-threaded-check.sh --wheel "$$(<$$python)" \
	    $(CURDIR)/dist/signin_authenticator-*-cp$${version/./}-manylinux*_x86_64.whl; done'

# The sign-in web application's tests.
steps += webapp
webapp: $(run)/standin-wheel
	@$(step) tools/webapp-check.sh

# The musllinux wheels on CPython for musl, whose pip must refuse the
# manylinux ones (and this machine's pip the musllinux ones).
define musl_rule
steps += musl-$1
musl-$1: $(run)/musl-pythons $(if $(filter %t,$1),$(run)/wheels-free-threaded,$(run)/wheel-x86_64-$1-musl \
  $(run)/wheel-x86_64-$1-gnu) $(run)/tools-venv $(run)/standin-wheel
	@$$(step) tools/test-wheel.sh --musl $$(call wheel,x86_64,$1,manylinux) $$(call python,musl-$1) \
	  .venv/musl-$1 $$(call wheel,x86_64,$1,musllinux)
endef
$(foreach v,$(musl_versions),$(eval $(call musl_rule,$v)))

# The aarch64 musllinux cp313 wheel, emulated, on CPython for aarch64 on musl.
ifneq ($(and $(arm64),$(filter 3.13,$(musl_versions))),)
steps += musl-aarch64-3.13
musl-aarch64-3.13: $(run)/musl-aarch64-python $(run)/wheel-aarch64-3.13-musl \
  $(run)/wheel-aarch64-3.13-gnu $(run)/standin-wheel
	@$(step) tools/test-wheel.sh --flows --musl $(call wheel,aarch64,3.13,manylinux) \
	  $(call python,musl-aarch64-3.13) .venv/arm64-musl-3.13 $(call wheel,aarch64,3.13,musllinux)
endif

# The module's and the web application's suites on the newest release of
# every package, warnings as errors, on the first interpreter.
steps += newest
newest: $(run)/wheel-x86_64-$(first)-gnu $(run)/standin-wheel
	@$(step) tools/in-root.sh "$(call root,$(first))" tools/newest-check.sh $(call python,$(first)) \
	  $(call wheel,x86_64,$(first),manylinux)

# A minute of every fuzz target from its corpus; the sanitizer run.
steps += fuzz sanitizers
fuzz: $(run)/standin-wheel
	@$(step) env FUZZ_SECONDS=60 FUZZ_LINE_COVERAGE=0 tools/fuzz.sh run
sanitizers: $(run)/standin-wheel
	@$(step) tools/sanitize.sh

# Each interpreter's wheel: the suite, stubtest, the type checkers and the
# source distribution in its place.
define interpreter_rule
steps += cp$1
cp$1: $(run)/wheel-x86_64-$1-gnu sdist $(run)/standin-wheel
	@$$(step) interpreter $(call python,$1) "$(call root,$1)" $$(call wheel,x86_64,$1,manylinux) \
	  .venv/test-py$1
endef
$(foreach v,$(versions),$(eval $(call interpreter_rule,$v)))

# The oldest PyJWT release that pyproject.toml allows; the system's
# libsodium as the HMAC.
steps += cp$(first)-PyJWT-$(oldest_pyjwt) hmac-libsodium
cp$(first)-PyJWT-$(oldest_pyjwt): $(run)/wheel-x86_64-$(first)-gnu $(run)/standin-wheel
	@$(step) tools/in-root.sh "$(call root,$(first))" tools/test-wheel.sh $(call python,$(first)) \
	  .venv/test-py$(first)-pyjwt-$(oldest_pyjwt) $(call wheel,x86_64,$(first),manylinux) \
	  PyJWT==$(oldest_pyjwt)
hmac-libsodium: $(run)/standin-wheel
	@$(step) system_hmac $(call python,$(first)) "$(call root,$(first))"

# The example, the walk-through and the token flows on the other aarch64
# wheels, emulated.
define arm64_rule
steps += aarch64-$1
aarch64-$1: $(run)/wheel-aarch64-$1-gnu $(run)/emulator $(run)/standin-wheel
	@$$(step) tools/test-wheel.sh --flows --root $(call root,aarch64-$1) $(call python,aarch64-$1) \
	  .venv/arm64-$1 $$(call wheel,aarch64,$1,manylinux)
endef
$(foreach v,$(filter-out 3.14,$(arm64)),$(eval $(call arm64_rule,$v)))

# Reference leaks, on Debian's debug CPython and on the debug 3.15 of the
# root; the documentation.
steps += leak-check docs
leak-check: $(run)/standin-wheel
	@$(step) tools/leak-check.sh
ifneq ($(call root,3.15),)
steps += leak-check-3.15
leak-check-3.15: $(run)/standin-wheel
	@$(step) tools/in-root.sh "$(call root,3.15)" tools/leak-check.sh --python python3.15-dbg
endif
docs: $(run)/standin-wheel
	@$(step) $(MAKE) -s -f Makefile docs

# The graph itself, as make holds it: each step and prerequisite, and what it
# needs (make graph).
graph:
	@$(MAKE) -s -f checks.mk -pnq MAKE=true test 2>/dev/null | awk '/^# Not a target/ { skip = 1; next } \
	  /^[[:alnum:]_.\/-]+:/ && !skip && !/^(checks\.mk|report|graph|\.)/ { print } { skip = 0 }' | \
	  sed 's#$(run)/##g' | sort -V

# Every step; every wheel (make wheels); the logs of the failed steps and
# the time table.
# (expanded last, so that a step declared in another file given with -f
# counts too).
.SECONDEXPANSION:
test: $$(steps)
report:
	@tools/step.sh --report $(or $(REPORT_STEPS),$(steps))
.PHONY: $(steps)
