// Process entry.
#include "shell/client.h"

int main(int argc, char** argv) { solvane::runClient(argc, argv); }
