#include "platform/http_message.h"  // (old path, kept until the branches that include it are merged)
