/*
 * Entry point of volpush.exe; it passes its arguments unchanged to runVolPush.
 */
#include "toolmain.h"

int main(int argc, char** argv) {
    return quillfen::runVolPush(argc, argv);
}
