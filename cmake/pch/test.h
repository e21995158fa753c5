// The common headers plus the test framework, shared by every unit test.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
