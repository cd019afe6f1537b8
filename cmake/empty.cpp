// Lets a source folder be a library before its first file exists.
