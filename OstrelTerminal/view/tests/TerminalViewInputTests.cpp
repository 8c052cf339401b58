#include "OstrelTerminalView/TerminalView.h"
#include "ViewTestSupport.h"
#include <gtest/gtest.h>
