#pragma once
#include "core/files.h"
#include "core/system.h"
#include "core/text.h"
