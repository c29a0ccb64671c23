// Configured values of this build.
export const SUPPORT_EMAIL = "support@brolvek.app";
// The product site, without a trailing slash.
export const PRODUCT_SITE = "https://brolvek.app";
