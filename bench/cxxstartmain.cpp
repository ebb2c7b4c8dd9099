// The least that a C++ program like the tools does at its start: the C++ runtime loaded and
// set up, then nothing. Beside /bin/true it shows what the runtime alone costs at start.
#include <cstdio>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
    // Never thrown: the exception keeps the C++ runtime linked, as the tools need it.
    if (argc > 1) {
        throw std::runtime_error(std::string("no arguments, please: ") + argv[1]);
    }
    return std::fflush(stdout);
}
