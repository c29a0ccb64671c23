// Configured values of this build.
export const SUPPORT_EMAIL = "support@brolvek.app";
// The product site, without a trailing slash.
export const PRODUCT_SITE = "https://brolvek.app";
// The longest name or tag a field takes, in characters. The backend takes at
// most 1,024 bytes; no text of 300 UTF-16 units is longer than 900 bytes of
// UTF-8, whatever its script.
export const NAME_MAX_CHARS = 300;
