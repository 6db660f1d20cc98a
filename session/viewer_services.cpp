/*
 * Builds the per-viewer object that the factory returns. It owns one file service and one shell
 * service on the viewer's connection and hands each incoming message, with its permission flag, to
 * whichever service owns that message type.
 */
#include "session/viewer_services.h"

#include <memory>

#include "files/file_service.h"
#include "files/shell_service.h"

namespace remote {

namespace {

class FileAndShellServices : public ViewerServices {
public:
    explicit FileAndShellServices(Connection& connection)
        : files_(connection, act_as_console_user), shells_(connection) {}

    void handle(const Message& message, bool allowed) override {
        const auto type = static_cast<MessageType>(message.type);
        // Routing uses ranges of the message-type enum, so any new Shell or File type must lie
        // between its range's ends. Types outside both ranges are dropped.
        if (type >= MessageType::ShellOpen && type <= MessageType::ShellClose)
            shells_.handle(message, allowed);
        else if (type >= MessageType::FileList && type <= MessageType::FileDone)
            files_.handle(message, allowed);
    }

private:
    FileService files_;
    ShellService shells_;  // ended first: its shells may still be writing
};

}  // namespace

ViewerServicesFactory file_and_shell_services() {
    return [](Connection& connection) -> std::unique_ptr<ViewerServices> {
        return std::make_unique<FileAndShellServices>(connection);
    };
}

}  // namespace remote
