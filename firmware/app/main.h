// The image's main: the board's start code calls it from the init task
// (the host process has a main of its own).  Unmangled, so that the image's
// link can ask for it by name.
#pragma once

extern "C" int image_main(int argc, char** argv);
