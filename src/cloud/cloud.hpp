// Cloud printing: each printer with cloud_url polls its server for jobs (the door of src/cloud).
#pragma once

#include "cloud/cloud_link.hpp"
