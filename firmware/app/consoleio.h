// The reads and writes every console menu shares: a choice read with the
// end of the console's input noted, and a line sent at once.
#pragma once

// True after a read of the console found its input at the end; the next
// read of a menu clears it.
bool ConsoleInputEnded();
// ui_choose, and the end of input noted for ConsoleInputEnded.
int ConsoleChoose();
// A line of the console, sent at once.
void ConsoleLine(const char* text);
