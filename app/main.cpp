#include "imaging/Objects.h"

int main()
{
    imaging::ImagingSession session;
    return 0;
}
