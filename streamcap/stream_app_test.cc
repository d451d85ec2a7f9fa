#include "stream_app.h"
#include <gtest/gtest.h>
