# Entry points for the project's jobs; each target runs a script under scripts/.
.PHONY: main test bench fuzz valgrind soak
main:
	./scripts/main.sh
test:
	./scripts/test.sh
bench:
	./scripts/bench.sh
fuzz:
	./scripts/fuzz.sh
valgrind:
	./scripts/valgrind.sh
soak:
	./scripts/soak.sh
