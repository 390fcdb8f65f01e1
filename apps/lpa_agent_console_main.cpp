// The desktop agent without its window, driven from a console; its command line takes effect.
#include "desktop/shell/console_front_end.h"

int main(int argc, char** argv) { return AgentConsoleMain(argc, argv); }
