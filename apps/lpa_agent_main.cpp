// The desktop agent: a small status window (here the terminal) and the agent behind it.
#include "desktop/shell/app_delegate.h"

int main(int argc, char** argv) { return AgentApplicationMain(argc, argv); }
