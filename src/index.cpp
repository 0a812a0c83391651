#include "platform/embedded.h"
#include "platform/log.h"

int main() {
    quorvo::logLine("starting");
    return static_cast<int>(quorvo::embeddedFiles().size()) == 4 ? 0 : 1;
}
