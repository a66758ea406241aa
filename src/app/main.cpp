// Process entry.
#include "app/client.h"

// `runClient` does not return, so the exit status is set inside it.
int main(int argc, char** argv) {
    solvane::runClient(argc, argv);
}
