// A polkit agent in the tool's own terminal, for when no desktop agent answers.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillfen {

// pkttyagent for this process alone, so that polkit asks in the tool's own terminal. polkit
// prefers an agent of the process to the session's. Stopped when this object goes.
class TerminalAgent {
public:
    TerminalAgent() = default;
    ~TerminalAgent();
    TerminalAgent(const TerminalAgent&) = delete;
    TerminalAgent& operator=(const TerminalAgent&) = delete;

    // Returns an error message, or an empty string once the agent is registered.
    std::string start();

private:
    pid_t pid_ = -1;
};

}  // namespace quillfen
