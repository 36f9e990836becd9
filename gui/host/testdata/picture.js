// Builds the page once its style sheet is in, as the front-end's pages do:
// words the sheet hides, and a picture, in sight unless the body says
// otherwise.
window.addEventListener('load', () => {
  const words = document.createElement('p');
  words.className = 'words';
  words.textContent = 'Words kept out of sight';
  const img = document.createElement('img');
  img.width = 40;
  img.height = 40;
  img.alt = '';
  if (document.body.dataset.picture === 'hidden') img.className = 'words';
  img.src = './dot.png';
  document.body.append(words, img);
});
