/*
 * Program entry point: passes its arguments to runCardGrant and exits with the status that it
 * returns.
 */
#include "cardgrant.h"

int main(int argc, char** argv) {
    return quillfen::runCardGrant(argc, argv);
}
