#pragma once
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
