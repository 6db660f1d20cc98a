// qev-connect-service: installs, removes and configures the background
// service that keeps the agent running at the console, and is that service
// when run with "run".

#include <string>
#include <vector>

#include "service/service_commands.h"

int main(int argc, char* argv[]) {
    return remote::service_main(std::vector<std::string>(argv, argv + argc));
}
