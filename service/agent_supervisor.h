// Keeps one agent running in the console's X session for the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "service/console_display.h"
#include "service/restart_delay.h"

namespace remote {

// The agent's quit event, which the service sets to stop it.
inline constexpr const char* kAgentQuitEvent = "Global\\QEVConnectAgentQuit";
// The event that makes a running agent read its settings again.
inline constexpr const char* kAgentReloadEvent = "Global\\QEVConnectReload";

struct SupervisorOptions {
    std::string agent_program;                                  // started with "--agent"
    int stop_fd = -1;                                           // readable: the service stops
    // The console, or nothing with why an X server was refused (empty: none was).
    std::function<std::optional<ConsoleDisplay>(std::string& refused)> find_console = find_console_display;
    RestartDelay::Clock clock;                                  // monotonic milliseconds
    int quit_wait_ms = 3000;                                    // before the agent is killed
    int pass_ms = 1000;                                         // the longest wait of one pass
};

// The copy of the console's authority file that the running agent reads,
// in the service's run folder, which only root may change.
std::string agent_authority_path();

// One pass at a time: an agent that ended is noted and its restart delayed,
// an agent whose console session is no longer the active one is stopped, and
// when none runs, the console has an X session and the delay has passed, one
// is started there. The agent never reads the console's authority file by
// its name, which its owner may point elsewhere at any time: each start
// copies it (as the lookup took it) to agent_authority_path(), and a file
// that cannot be copied so counts as no console. The copy goes when the
// agent does. Log lines go to service_log; a refused X server is logged
// once each time the reason changes.
class AgentSupervisor {
public:
    explicit AgentSupervisor(SupervisorOptions options);
    ~AgentSupervisor();
    AgentSupervisor(const AgentSupervisor&) = delete;
    AgentSupervisor& operator=(const AgentSupervisor&) = delete;

    // Runs passes until stop_fd is readable, then stops the agent.
    void run();
    // Stops a running agent: its quit event, then a kill after quit_wait_ms.
    void stop_agent();
    // One pass of the loop, without its wait.
    void pass();

private:
    // Starts an agent on console; refused says why when its authority file
    // could not be copied, and then none is started.
    void start_agent(const ConsoleDisplay& console, std::string& refused);
    void note_refusal(const std::string& refused);
    // Waits up to timeout_ms for the agent to end; true with its exit code
    // (128 + signal for a signal) when it did.
    bool wait_agent(int timeout_ms, int& code);
    void wait_for_work();

    SupervisorOptions options_;
    RestartDelay delay_;
    pid_t agent_ = -1;
    int agent_fd_ = -1;  // the agent's pidfd, or -1 when the kernel has none
    ConsoleDisplay agent_console_;
    std::string refused_;  // the last refusal logged
    bool stopping_ = false;
};

}  // namespace remote
