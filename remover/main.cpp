/*
 * Runs removeKivMain() on the main thread, exiting 0 even after its failure alert.
 */
#include "remover/RemoveKiv.hpp"

int main() {
    return removeKivMain();
}
