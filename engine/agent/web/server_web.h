// The web side of the test-server program: the satellite router and the administration pages
// on the engine web server, with the requests it hands to the firewall responder (open a port)
// and the route server (trace back to the client).
#pragma once

// Installs every handler and hook; call before the web server starts.
void InstallServerWebHandlers();
