/*
 * Gives each shared constant its own name as its XML text.
 */
#include "Xml/XRequestConstants.h"

KIV_XML_DEFINE_CODE_LIST(XRequestConstants,
                         {XRequestMaxFileRatio, "XRequestMaxFileRatio"},
                         {XGpsScale, "XGpsScale"},
                         {XRequestThumbnailImage, "XRequestThumbnailImage"})
