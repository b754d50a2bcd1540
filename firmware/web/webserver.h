// The web server front end: its configuration, accounts and pages, and its
// task.
//
// Stand-in: the web interface comes later; until then preparing and
// starting the server do nothing.
#pragma once

void InitWebserver();
void StartWebserver();

extern "C" void web_webserver_register();
