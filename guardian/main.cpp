/*
 * Process entry that hands straight to guardianMain, whose result becomes the exit status.
 */
#include "guardian/Entry.hpp"

int main() {
    return guardianMain();
}
