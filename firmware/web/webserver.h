// The web server front end: its configuration, accounts and pages, and its
// task.
//
// Stand-in: the web interface comes later; until then preparing and
// starting the server do nothing, and of the configuration only the CSV
// delimiter is kept (in RAM: writing it back does nothing).
#pragma once

void InitWebserver();
void StartWebserver();
void SyncWebConfig();

extern "C" void web_webserver_register();
