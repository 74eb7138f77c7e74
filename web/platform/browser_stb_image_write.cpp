// The PNG writer of screenshots, which the native build links from Debian's libstb; here its
// header holds the whole library.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
