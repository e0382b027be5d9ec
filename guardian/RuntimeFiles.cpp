// placeholder: replaced by the runtime readers
#include "guardian/RuntimeFiles.hpp"
