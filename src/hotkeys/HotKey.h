#pragma once

// The global hot keys: the center that registers and dispatches them, and the key helpers.
#include "hotkeys/HotKeyCenter.h"
#include "hotkeys/KeyNames.h"
