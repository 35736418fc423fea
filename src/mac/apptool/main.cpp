// vornix: one privileged profile, configuration or service operation per
// run, chosen by its command word (CommandDispatch.h).
#include "CommandDispatch.h"

int main(int argc, char** argv) { return tool_main(argc, const_cast<const char**>(argv)); }
