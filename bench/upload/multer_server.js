// Peer for the upload benchmark: express with multer's disk storage, keeping
// the file under its sent name. Prints "port N" once listening on 127.0.0.1.
const express = require('express');
const multer = require('multer');

const folder = process.argv[2];
const storage = multer.diskStorage({
  destination: folder,
  filename: (req, file, done) => done(null, file.originalname),
});
const upload = multer({ storage, limits: { fileSize: 10 * 1024 * 1024 * 1024 } });
const app = express();
app.post('/upload', upload.single('file'), (req, res) => {
  res.json({ code: 1, filename: req.file ? req.file.originalname : null, message: 'File uploaded successfully' });
});
const server = app.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
