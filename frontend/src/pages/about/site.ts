// The product web site: the About page links to its home page and its feedback section, and the
// window's navigation handler opens exactly these two addresses in the user's browser.
export const siteHome = 'https://brivel.app/';
export const siteFeedback = `${siteHome}#feedback`;
