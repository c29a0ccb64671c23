// Configured values of this build.
export const SUPPORT_EMAIL = "support@brolvek.app";
export const DOWNLOAD_PAGE = "https://brolvek.app/download/";
